/*
 * Picks Russian noun forms and writes sizes, both from the number alone and without a locale
 * table.
 */
#include "platform/Words.h"

#include <cstdio>

namespace Words {

const char* agree(std::int64_t count, const char* one, const char* few, const char* many) {
    // Two digits decide: 111 leaves 11 and takes `many`, while 121 leaves 21, whose last digit 1
    // takes `one`.
    const std::int64_t lastTwo = (count < 0 ? -count : count) % 100;
    const std::int64_t last = lastTwo % 10;
    if (lastTwo >= 11 && lastTwo <= 14) return many;
    if (last == 1) return one;
    if (last >= 2 && last <= 4) return few;
    return many;
}

std::string files(std::int64_t count) { return std::to_string(count) + " " + agree(count, "файл", "файла", "файлов"); }

std::string size(double bytes) {
    const char* units[] = {"Б", "КБ", "МБ", "ГБ", "ТБ"};
    int unit = 0;
    // Stops at the last unit, so larger sizes stay in ТБ; 1536 becomes "1,5 КБ".
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f" : "%.1f", bytes);
    std::string result = text;
    if (auto dot = result.find('.'); dot != std::string::npos) result[dot] = ',';
    return result + " " + units[unit];
}

}  // namespace Words
