#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wire/Bytes.h"

using Json = nlohmann::json;

// Compact serialisation; an unserialisable value (invalid UTF-8) gives an
// empty buffer instead of an error.
Bytes json(const Json& value);
// A parsed JSON object; anything else (bad text, an array, a scalar) gives an
// empty object.
Json object(ByteView bytes);

// Lenient key-by-key reads: the value when it has the asked type, else nullopt.
std::optional<std::string> stringAt(const Json& object, std::string_view key);
// Any JSON number, as its signed 64-bit value (fractions cut toward zero,
// out-of-range values saturate); booleans are not numbers.
std::optional<std::int64_t> integerAt(const Json& object, std::string_view key);
std::optional<std::int64_t> integerOf(const Json& value);
std::optional<bool> booleanAt(const Json& object, std::string_view key);
// The value under `key`, or nullptr when absent or `object` is no object.
const Json* valueAt(const Json& object, std::string_view key);
