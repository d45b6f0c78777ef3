#include "app/Attention.h"

#include "platform/Words.h"

namespace Attention {
namespace {

std::optional<Notice> offer(const Json& incoming) {
    const std::string peer = stringAt(incoming, "peer").value_or("");
    const std::string code = stringAt(incoming, "code").value_or("");
    if (booleanAt(incoming, "text").value_or(false)) {
        return Notice{peer + " отправляет текст", "Код подтверждения " + code};
    }
    return Notice{peer + " отправляет " + Words::files(integerAt(incoming, "count").value_or(0)),
                  "Код подтверждения " + code};
}

std::optional<Notice> received(const Json& entry) {
    if (stringAt(entry, "dir") != "in" || stringAt(entry, "status") != "done") return std::nullopt;
    return Notice{"Получено от " + stringAt(entry, "peer").value_or(""), stringAt(entry, "title").value_or("")};
}

}  // namespace

std::optional<Notice> notice(const Json& state) {
    if (const Json* incoming = valueAt(state, "incoming"); incoming && incoming->is_object()) return offer(*incoming);
    const Json* history = valueAt(state, "history");
    if (history && history->is_array() && !history->empty()) return received(history->front());
    return std::nullopt;
}

}  // namespace Attention
