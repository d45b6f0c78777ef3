#include "platform/Words.h"

namespace Words {

const char* agree(std::int64_t count, const char* one, const char* few, const char* many) {
    const std::int64_t lastTwo = (count < 0 ? -count : count) % 100;
    const std::int64_t last = lastTwo % 10;
    if (lastTwo >= 11 && lastTwo <= 14) return many;
    if (last == 1) return one;
    if (last >= 2 && last <= 4) return few;
    return many;
}

std::string files(std::int64_t count) {
    return std::to_string(count) + " " + agree(count, "файл", "файла", "файлов");
}

}  // namespace Words
