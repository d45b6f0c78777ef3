#include <gtest/gtest.h>

#include "app/Attention.h"
#include "app/Instance.h"

#include <gio/gio.h>

TEST(Attention, WaitingOfferComesFirst) {
    const Json state = {
        {"incoming", {{"peer", "Pixel"}, {"code", "0427"}, {"text", false}, {"count", 3}}},
        {"history", Json::array({{{"dir", "in"}, {"status", "done"}, {"peer", "Mac"}, {"title", "a.txt"}}})},
    };
    const auto notice = Attention::notice(state);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Pixel отправляет 3 файла");
    EXPECT_EQ(notice->body, "Код подтверждения 0427");

    const Json text = {{"incoming", {{"peer", "Pixel"}, {"code", "1111"}, {"text", true}, {"count", 1}}}};
    EXPECT_EQ(Attention::notice(text)->title, "Pixel отправляет текст");
}

TEST(Attention, RussianPluralOfFiles) {
    const struct {
        int count;
        const char* title;
    } cases[] = {{1, "P отправляет 1 файл"},     {2, "P отправляет 2 файла"},   {5, "P отправляет 5 файлов"},
                 {11, "P отправляет 11 файлов"}, {12, "P отправляет 12 файлов"}, {21, "P отправляет 21 файл"},
                 {104, "P отправляет 104 файла"}, {111, "P отправляет 111 файлов"}};
    for (const auto& item : cases) {
        const Json state = {{"incoming", {{"peer", "P"}, {"code", "1"}, {"count", item.count}}}};
        EXPECT_EQ(Attention::notice(state)->title, item.title) << item.count;
    }
}

TEST(Attention, FinishedIncomingTransferOnlyWhenNewestIsOne) {
    const Json received = {{"history", Json::array({{{"dir", "in"}, {"status", "done"}, {"peer", "Mac"}, {"title", "фото.jpg"}}})}};
    const auto notice = Attention::notice(received);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Получено от Mac");
    EXPECT_EQ(notice->body, "фото.jpg");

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

TEST(Instance, EachSupportFolderHasItsOwnValidId) {
    EXPECT_EQ(Instance::applicationId(nullptr), "app.quorvel.Quorvel");
    EXPECT_EQ(Instance::applicationId(""), "app.quorvel.Quorvel");
    const std::string first = Instance::applicationId("/tmp/a");
    const std::string second = Instance::applicationId("/tmp/b");
    EXPECT_NE(first, second);
    EXPECT_EQ(first, Instance::applicationId("/tmp/a/"));
    for (const auto& id : {first, second}) EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
}
