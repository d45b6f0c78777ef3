/*
 * Wraps JSON so that malformed input ends in an empty result instead of an exception. object
 * parses bytes into a JSON object, and the typed readers look a key up through valueAt before
 * checking what kind of value it holds. integerOf brings signed, unsigned and fractional numbers
 * into one signed 64-bit range.
 */
#include "wire/Json.h"

#include <cmath>
#include <limits>

#include "platform/JsonDepth.h"

Bytes json(const Json& value) {
    try {
        std::string text = value.dump();
        return Bytes(text.begin(), text.end());
    } catch (const Json::exception&) {
        return {};
    }
}

Json object(ByteView bytes) {
    if (!JsonDepth::within(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return Json::object();
    // With exceptions off, bad text yields a discarded value, which is not an object either.
    Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

const Json* valueAt(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    // Points into `object`, so it is valid only while that stays alive and unchanged.
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringAt(const Json& object, std::string_view key) {
    const Json* value = valueAt(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> integerAt(const Json& object, std::string_view key) {
    const Json* value = valueAt(object, key);
    return value ? integerOf(*value) : std::nullopt;
}

std::optional<std::int64_t> integerOf(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    if (value.is_number_integer()) {
        // Unsigned values count as integers too; without the cap 18446744073709551615 would turn
        // into -1.
        if (value.is_number_unsigned()) {
            auto unsignedValue = value.get<std::uint64_t>();
            constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            return static_cast<std::int64_t>(std::min(unsignedValue, max));
        }
        return value.get<std::int64_t>();
    }
    double real = value.get<double>();
    if (std::isnan(real)) return 0;
    // 2^63 is exact as a double but the maximum, 2^63 - 1, is not, hence >=. Casting a value
    // outside the range is undefined; 1e19 gives the maximum, and -2.7 reaches the cast and gives
    // -2.
    if (real >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (real <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(real);
}

std::optional<bool> booleanAt(const Json& object, std::string_view key) {
    const Json* value = valueAt(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}
