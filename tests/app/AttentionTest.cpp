/*
 * Feeds hand-written JSON states to Attention::notice and Attention::delivered and compares the
 * exact Russian wording, button labels, actions and targets that come back. Each state carries an
 * "incoming" offer, a "history" list, both or neither, and often only the fields its case depends
 * on. An absent result means that the user is told nothing. One further test checks the
 * application id that Instance derives from a support folder. The tests share no state and run no
 * main loop.
 */
#include <gtest/gtest.h>

#include "app/Attention.h"
#include "app/Instance.h"

#include <gio/gio.h>

// The state holds a waiting offer and a finished incoming transfer at once, so either could
// produce a notice; the id "offer" proves that the offer wins. The size uses steps of 1024 and a
// decimal comma: 3072 / 1024 gives "3,0 КБ".
TEST(Attention, AWaitingOfferComesFirstAndIsAnsweredFromTheNotice) {
    const Json state = {
        {"incoming",
         {{"id", "o-1"},
          {"peer", "Pixel"},
          {"code", "0427"},
          {"text", false},
          {"count", 3},
          {"total", 3072},
          {"files", {{{"name", "a.txt"}}, {{"name", "b.txt"}}, {{"name", "c.txt"}}}}}},
        {"history", Json::array({{{"dir", "in"}, {"status", "done"}, {"peer", "Mac"}, {"title", "a.txt"}}})},
    };
    const auto notice = Attention::notice(state);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->id, "offer");
    EXPECT_EQ(notice->title, "Pixel отправляет 3 файла");
    EXPECT_EQ(notice->body, "a.txt, b.txt, c.txt — 3,0 КБ\nКод проверки 0427: сравните его на обоих устройствах");
    // Must stop the test on a mismatch, because the loop below indexes three buttons.
    ASSERT_EQ(notice->buttons.size(), 3u);
    // Each target is the offer's id followed by two flags, whether to accept and whether to trust
    // the sender from now on. Accepting once is true, false; declining is false, false.
    const struct {
        const char* label;
        Json target;
    } expected[] = {{"Принять", Json::array({"o-1", true, false})},
                    {"Принять и доверять", Json::array({"o-1", true, true})},
                    {"Отклонить", Json::array({"o-1", false, false})}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(notice->buttons[i].label, expected[i].label);
        EXPECT_EQ(notice->buttons[i].action, "app.answer");
        EXPECT_EQ(notice->buttons[i].target, expected[i].target);
    }

    // This offer has no id, total or files, and the title must still come out. With "text" set the
    // title names a text instead of counting files.
    const Json text = {{"incoming", {{"peer", "Pixel"}, {"code", "1111"}, {"text", true}, {"count", 1}}}};
    EXPECT_EQ(Attention::notice(text)->title, "Pixel отправляет текст");
}

// The last digit picks the form: 1 takes "файл", 2 to 4 take "файла", the rest "файлов". Numbers
// ending in 11 to 14 are the exception and take "файлов", so 21 gives "файл" but 11 and 111 do
// not, while 104 is back to "файла".
TEST(Attention, RussianPluralOfFiles) {
    const struct {
        int count;
        const char* title;
    } cases[] = {{1, "P отправляет 1 файл"},      {2, "P отправляет 2 файла"},     {5, "P отправляет 5 файлов"},
                 {11, "P отправляет 11 файлов"},  {12, "P отправляет 12 файлов"},  {21, "P отправляет 21 файл"},
                 {104, "P отправляет 104 файла"}, {111, "P отправляет 111 файлов"}};
    for (const auto& item : cases) {
        const Json state = {{"incoming", {{"peer", "P"}, {"code", "1"}, {"count", item.count}}}};
        EXPECT_EQ(Attention::notice(state)->title, item.title) << item.count;
    }
}

TEST(Attention, AFinishedIncomingTransferOpensOrShowsWhatCame) {
    // One saved path gives two buttons, the first to open the file and the second to show it in
    // its folder. The target checked is the history entry's id, not the path.
    const Json one = {{"history", Json::array({{{"id", "h1"},
                                                {"dir", "in"},
                                                {"status", "done"},
                                                {"peer", "Mac"},
                                                {"title", "фото.jpg"},
                                                {"count", 1},
                                                {"saved", {"/tmp/фото.jpg"}}}})}};
    auto notice = Attention::notice(one);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Получено от Mac");
    EXPECT_EQ(notice->body, "фото.jpg");
    ASSERT_EQ(notice->buttons.size(), 2u);
    EXPECT_EQ(notice->buttons[0].action, "app.open-entry");
    EXPECT_EQ(notice->buttons[1].label, "Показать в папке");
    EXPECT_EQ(notice->buttons[1].target, "h1");

    // Both the count of 5 and the two saved paths say "several" here, so this case does not tell
    // which of them decides.
    const Json several = {
        {"history",
         Json::array({{{"id", "h2"}, {"dir", "in"}, {"status", "done"}, {"count", 5}, {"saved", {"/a", "/b"}}}})}};
    ASSERT_EQ(Attention::notice(several)->buttons.size(), 1u) << "several files are shown, not opened";
    // An entry that saved nothing still yields a notice, only without buttons, as there is no file
    // to open or show.
    const Json text = {
        {"history", Json::array({{{"id", "h3"}, {"dir", "in"}, {"status", "done"}, {"saved", Json::array()}}})}};
    EXPECT_TRUE(Attention::notice(text)->buttons.empty());

    // States that must stay silent: a finished send, which is left to delivered(), a failed
    // receive, an empty history beside a null offer, an object without either key, and a null
    // state.
    for (const Json& state : {
             Json{{"history", Json::array({{{"dir", "out"}, {"status", "done"}, {"peer", "Mac"}}})}},
             Json{{"history", Json::array({{{"dir", "in"}, {"status", "error"}, {"peer", "Mac"}}})}},
             Json{{"history", Json::array()}, {"incoming", nullptr}},
             Json::object(),
             Json(nullptr),
         }) {
        EXPECT_FALSE(Attention::notice(state)) << state.dump();
    }
}

TEST(Attention, AnArrivedSendIsToldOnce) {
    const Json state = {
        {"history",
         Json::array({{{"id", "s1"}, {"dir", "out"}, {"status", "done"}, {"peer", "Pixel"}, {"title", "a.pdf"}}})}};
    // The second argument is the id of the send already told about. An empty one matches no entry,
    // so s1 is announced; passing "s1" afterwards gives nothing, which is what keeps the notice
    // from repeating.
    auto notice = Attention::delivered(state, "");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Отправлено на «Pixel»");
    EXPECT_EQ(notice->body, "a.pdf");
    EXPECT_FALSE(Attention::delivered(state, "s1"));
    // A failed send is not announced as delivered even though its id has not been told.
    const Json failed = {{"history", Json::array({{{"id", "s2"}, {"dir", "out"}, {"status", "error"}}})}};
    EXPECT_FALSE(Attention::delivered(failed, ""));
}

// A null and an empty folder both give the plain id. Other folders get ids that differ from each
// other, yet a trailing slash must not change the id, or the same folder would count as two.
// GLib's own check is used because a GApplication accepts only ids of that form.
TEST(Instance, EachSupportFolderHasItsOwnValidId) {
    EXPECT_EQ(Instance::applicationId(nullptr), "app.quorvel.Quorvel");
    EXPECT_EQ(Instance::applicationId(""), "app.quorvel.Quorvel");
    const std::string first = Instance::applicationId("/tmp/a");
    const std::string second = Instance::applicationId("/tmp/b");
    EXPECT_NE(first, second);
    EXPECT_EQ(first, Instance::applicationId("/tmp/a/"));
    for (const auto& id : {first, second}) EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
}

TEST(Attention, AnOfferSaysWhatComesAndHowMuchBesideTheCode) {
    // Only 50 files are listed while the offer counts 120. The remainder in the text comes from
    // the count, not the list: three names are shown and 120 - 3 = 117 are left. The total
    // 1288490188 / 1024³ is about 1.2, hence "1,2 ГБ".
    Json files = Json::array();
    for (int i = 0; i < 50; ++i) files.push_back({{"name", "IMG_" + std::to_string(1000 + i) + ".jpg"}, {"size", 1}});
    // Longer than the body shows of one name, so the expected text ends it with an ellipsis.
    const std::string longName(70, 'x');
    const struct {
        Json incoming;
        const char* body;
    } cases[] = {
        {{{"code", "0193"}, {"count", 120}, {"total", 1288490188}, {"files", files}},
         "IMG_1000.jpg, IMG_1001.jpg, IMG_1002.jpg и ещё 117 — 1,2 ГБ\nКод проверки 0193: сравните его на обоих "
         "устройствах"},
        {{{"code", "1"}, {"count", 2}, {"total", 2048}, {"files", {{{"name", "a.txt"}}, {{"name", longName}}}}},
         "a.txt, xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx… — 2,0 КБ\nКод проверки 1: сравните его на обоих "
         "устройствах"},
        {{{"code", "2"}, {"count", 1}, {"total", 12}, {"text", true}, {"files", {{{"name", "Текст.txt"}}}}},
         "Текст, 12 Б\nКод проверки 2: сравните его на обоих устройствах"},
    };
    for (const auto& item : cases) {
        // The table entries are const, so the peer that the cases share is added to a copy.
        Json incoming = item.incoming;
        incoming["peer"] = "P";
        EXPECT_EQ(Attention::notice({{"incoming", incoming}})->body, item.body);
    }
}

TEST(Attention, AReceivedTextSaysItsFirstLine) {
    // The title has the text's two lines run together, with the link after a space. The body
    // expected below stops at the line break, so it has to come from "text" and not from the
    // title.
    const Json state = {{"history", Json::array({{{"id", "h"},
                                                  {"dir", "in"},
                                                  {"status", "done"},
                                                  {"peer", "P"},
                                                  {"title", "Встреча в 15:00 https://x"},
                                                  {"saved", Json::array()},
                                                  {"text", "Встреча в 15:00\nhttps://meet.example.org/abc"}}})}};
    EXPECT_EQ(Attention::notice(state)->body, "Встреча в 15:00");
}
