#pragma once
// Russian words that agree with a number: "1 файл", "2 файла", "5 файлов".
#include <cstdint>
#include <string>

namespace Words {

// The form of a noun that goes with `count`: `one` for 1, 21, 101; `few`
// for 2-4, 22-24; `many` for the rest, 11-14 included.
const char* agree(std::int64_t count, const char* one, const char* few, const char* many);

// "3 файла".
std::string files(std::int64_t count);

// A size in Russian units with a decimal comma: "512 Б", "1,5 МБ".
std::string size(double bytes);

}  // namespace Words
