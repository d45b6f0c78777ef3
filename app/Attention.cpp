/*
 * Turns the JSON state into the words and buttons of a notification, without touching the desktop
 * or keeping anything between calls. A waiting offer takes precedence over the history, and of the
 * history only the front entry is looked at. Buttons carry an action name and a JSON target whose
 * shape has to match the parameter type registered for that action. An empty result means there is
 * nothing to tell.
 */
#include "app/Attention.h"

#include "engine/States.h"
#include "platform/Unicode.h"
#include "platform/Words.h"

namespace Attention {
namespace {

// How much of an offer the notification names: enough to judge it by, short
// enough for a notification bubble.
constexpr std::size_t namesShown = 3;
constexpr std::size_t nameCharacters = 48;

// Comparing byte sizes is enough to see whether the prefix lost anything: a name of 60 characters
// becomes its first 48 and "…", a shorter one comes back unchanged.
std::string shortened(const std::string& name) {
    std::string shown = Unicode::prefixCharacters(name, nameCharacters);
    return shown.size() < name.size() ? shown + "…" : shown;
}

// "a.jpg, b.jpg, c.jpg и ещё 117 — 1,2 ГБ"; a text offer carries only its
// size (its words come after it is accepted).
std::string contents(const Json& incoming) {
    const std::string total = Words::size(static_cast<double>(integerAt(incoming, "total").value_or(0)));
    if (booleanAt(incoming, "text").value_or(false)) return "Текст, " + total;
    std::string names;
    std::size_t listed = 0;
    if (const Json* files = valueAt(incoming, "files"); files && files->is_array()) {
        for (const Json& file : *files) {
            if (listed == namesShown) break;
            names += (listed++ ? ", " : "") + shortened(stringAt(file, "name").value_or(""));
        }
    }
    // Without a count the listed names are taken as the whole offer. With a count of 120 and three
    // names listed, the text ends in "и ещё 117"; with no names listed, only the size is given.
    const std::int64_t count = integerAt(incoming, "count").value_or(static_cast<std::int64_t>(listed));
    if (count > static_cast<std::int64_t>(listed) && listed > 0)
        names += " и ещё " + std::to_string(count - static_cast<std::int64_t>(listed));
    return names.empty() ? total : names + " — " + total;
}

std::optional<Notice> offer(const Json& incoming) {
    const std::string id = stringAt(incoming, "id").value_or("");
    const std::string peer = stringAt(incoming, "peer").value_or("");
    const std::string what =
        booleanAt(incoming, "text").value_or(false) ? "текст" : Words::files(integerAt(incoming, "count").value_or(0));
    // Order and types have to match the "(sbb)" that the "answer" action unpacks: id, accept,
    // trust.
    const auto answer = [&](bool accept, bool trust) { return Json::array({id, accept, trust}); };
    return Notice{"offer",
                  peer + " отправляет " + what,
                  contents(incoming) + "\nКод проверки " + stringAt(incoming, "code").value_or("") +
                      ": сравните его на обоих устройствах",
                  {{"Принять", "app.answer", answer(true, false)},
                   {"Принять и доверять", "app.answer", answer(true, true)},
                   {"Отклонить", "app.answer", answer(false, false)}}};
}

std::optional<Notice> received(const Json& stored) {
    std::optional<JobView> entry = JobView::read(stored);
    // An entry that is unreadable, outgoing or not done yields no notice, and older entries are
    // not tried in its place.
    if (!entry || !entry->incoming() || entry->status != JobStatus::done) return std::nullopt;
    const std::string& id = entry->id;
    std::string body = entry->title;
    // A text says its first line.
    if (auto text = stringAt(stored, "text")) body = shortened(text->substr(0, text->find('\n')));
    Notice notice{"received", "Получено от " + entry->peer, body, {}};
    // Counts what was saved, while "count" is what the entry held: with one file saved out of
    // five, only the folder button is offered.
    const std::size_t files = entry->saved.size();
    // One file opens; several are shown where they are (a text has none).
    if (files == 1 && integerAt(stored, "count").value_or(1) == 1)
        notice.buttons.push_back({"Открыть", "app.open-entry", id});
    if (files > 0) notice.buttons.push_back({"Показать в папке", "app.reveal-entry", id});
    return notice;
}

}  // namespace

std::optional<Notice> notice(const Json& state) {
    // Without an offer, "incoming" may be absent or null; both fall through to the history.
    if (const Json* incoming = valueAt(state, "incoming"); incoming && incoming->is_object()) return offer(*incoming);
    const Json* history = valueAt(state, "history");
    if (history && history->is_array() && !history->empty()) return received(history->front());
    return std::nullopt;
}

std::optional<Notice> delivered(const Json& state, const std::string& seenId) {
    const Json* history = valueAt(state, "history");
    if (!history || !history->is_array() || history->empty()) return std::nullopt;
    std::optional<JobView> entry = JobView::read(history->front());
    // The caller passes the id it told last, so the same send is not announced again on the next
    // state.
    if (!entry || entry->incoming() || entry->status != JobStatus::done || entry->id == seenId) return std::nullopt;
    return Notice{"sent", "Отправлено на «" + entry->peer + "»", entry->title, {}};
}

// The button's target is null because "app.quit" takes no parameter.
Notice background() {
    return Notice{"background",
                  "Quorvel работает в фоне",
                  "Устройства рядом по-прежнему могут прислать файлы. Окно откроется снова из списка приложений.",
                  {{"Завершить Quorvel", "app.quit", nullptr}}};
}

}  // namespace Attention
