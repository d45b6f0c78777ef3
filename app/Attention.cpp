#include "app/Attention.h"

#include "engine/States.h"
#include "platform/Words.h"

namespace Attention {
namespace {

std::optional<Notice> offer(const Json& incoming) {
    const std::string id = stringAt(incoming, "id").value_or("");
    const std::string peer = stringAt(incoming, "peer").value_or("");
    const std::string what = booleanAt(incoming, "text").value_or(false)
                                 ? "текст"
                                 : Words::files(integerAt(incoming, "count").value_or(0));
    const auto answer = [&](bool accept, bool trust) { return Json::array({id, accept, trust}); };
    return Notice{"offer",
                  peer + " отправляет " + what,
                  "Код проверки " + stringAt(incoming, "code").value_or("") + ": сравните его на обоих устройствах",
                  {{"Принять", "app.answer", answer(true, false)},
                   {"Принять и доверять", "app.answer", answer(true, true)},
                   {"Отклонить", "app.answer", answer(false, false)}}};
}

std::optional<Notice> received(const Json& stored) {
    std::optional<JobView> entry = JobView::read(stored);
    if (!entry || !entry->incoming() || entry->status != JobStatus::done) return std::nullopt;
    const std::string& id = entry->id;
    Notice notice{"received", "Получено от " + entry->peer, entry->title, {}};
    const std::size_t files = entry->saved.size();
    // One file opens; several are shown where they are (a text has none).
    if (files == 1 && integerAt(stored, "count").value_or(1) == 1) notice.buttons.push_back({"Открыть", "app.open-entry", id});
    if (files > 0) notice.buttons.push_back({"Показать в папке", "app.reveal-entry", id});
    return notice;
}

}  // namespace

std::optional<Notice> notice(const Json& state) {
    if (const Json* incoming = valueAt(state, "incoming"); incoming && incoming->is_object()) return offer(*incoming);
    const Json* history = valueAt(state, "history");
    if (history && history->is_array() && !history->empty()) return received(history->front());
    return std::nullopt;
}

std::optional<Notice> delivered(const Json& state, const std::string& seenId) {
    const Json* history = valueAt(state, "history");
    if (!history || !history->is_array() || history->empty()) return std::nullopt;
    std::optional<JobView> entry = JobView::read(history->front());
    if (!entry || entry->incoming() || entry->status != JobStatus::done || entry->id == seenId) return std::nullopt;
    return Notice{"sent", "Отправлено на «" + entry->peer + "»", entry->title, {}};
}

Notice background() {
    return Notice{"background", "Quorvel работает в фоне",
                  "Устройства рядом по-прежнему могут прислать файлы. Окно откроется снова из списка приложений.",
                  {{"Завершить Quorvel", "app.quit", nullptr}}};
}

}  // namespace Attention
