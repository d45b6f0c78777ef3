#include "transfer/OfferReader.h"

#include <string_view>

#include "platform/JsonDepth.h"

namespace Transfer {
namespace {

// The parser's events go to the JSON tree of the other members, except the
// value of the top-level "files", which fills the entries itself.
class Reader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Reader(OfferPayload& out, std::size_t most) : out_(out), tree_(out.rest, false), most_(most) {}

    bool null() {
        return scalar([&] { return tree_.null(); }, Json());
    }
    bool boolean(bool value) {
        return scalar([&] { return tree_.boolean(value); }, Json(value));
    }
    bool number_integer(number_integer_t value) {
        return scalar([&] { return tree_.number_integer(value); }, Json(value));
    }
    bool number_unsigned(number_unsigned_t value) {
        return scalar([&] { return tree_.number_unsigned(value); }, Json(value));
    }
    bool number_float(number_float_t value, const string_t& text) {
        return scalar([&] { return tree_.number_float(value, text); }, Json(value));
    }
    bool string(string_t& value) {
        if (mode_ == Mode::entry && field_ == Field::name) {
            out_.files->back().name = std::move(value);
            return true;
        }
        return scalar([&] { return tree_.string(value); }, Json());
    }
    bool binary(binary_t&) { return false; }  // JSON text holds none

    bool start_object(std::size_t size) {
        if (depth_++ == 0) return tree_.start_object(size);
        switch (mode_) {
        case Mode::tree:
            return tree_.start_object(size);
        case Mode::files:
            if (out_.files->size() == most_) return false;
            out_.files->emplace_back();
            mode_ = Mode::entry;
            field_ = Field::other;
            return true;
        default:
            return nested();
        }
    }
    bool end_object() {
        return end([&] { return tree_.end_object(); });
    }
    bool start_array(std::size_t size) {
        if (depth_++ == 0) return false;  // the payload is no object
        switch (mode_) {
        case Mode::tree:
            return tree_.start_array(size);
        case Mode::filesValue:
            out_.files.emplace();
            mode_ = Mode::files;
            return true;
        case Mode::files:
            return false;  // an entry that is no object: no offer
        default:
            return nested();
        }
    }
    bool end_array() {
        if (mode_ == Mode::files) {
            --depth_;
            mode_ = Mode::tree;
            return true;
        }
        return end([&] { return tree_.end_array(); });
    }
    bool key(string_t& name) {
        if (mode_ == Mode::entry) {
            field_ = name == "name"    ? Field::name
                     : name == "size"  ? Field::size
                     : name == "mtime" ? Field::mtime
                                       : Field::other;
            return true;
        }
        if (mode_ == Mode::tree && depth_ == 1 && name == "files") {
            // A repeated member counts as its last copy, as in the tree.
            out_.files.reset();
            mode_ = Mode::filesValue;
            return true;
        }
        return mode_ == Mode::skip || tree_.key(name);
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    enum class Mode { tree, filesValue, files, entry, skip };
    enum class Field { name, size, mtime, other };

    template <typename ToTree>
    bool scalar(ToTree toTree, const Json& value) {
        if (depth_ == 0) return false;  // the payload is no object
        switch (mode_) {
        case Mode::tree:
            return toTree();
        case Mode::filesValue:  // "files" that is no array
            mode_ = Mode::tree;
            return true;
        case Mode::files:
            return false;  // an entry that is no object: no offer
        case Mode::entry:
            set(value);
            return true;
        case Mode::skip:
            return true;
        }
        return false;
    }

    // The current entry member takes `value` (a string only through `string`).
    void set(const Json& value) {
        OfferPayload::File& file = out_.files->back();
        if (field_ == Field::name) file.name.reset();
        if (field_ == Field::size) file.size = integerOf(value);
        if (field_ == Field::mtime) file.mtime = integerOf(value);
    }

    // An object or array where "files" or an entry's member stands: passed
    // over, down to its end.
    bool nested() {
        if (mode_ == Mode::skip) return true;
        if (mode_ == Mode::entry) set(Json());
        resume_ = mode_ == Mode::entry ? Mode::entry : Mode::tree;
        skipFrom_ = depth_ - 1;
        mode_ = Mode::skip;
        return true;
    }

    template <typename ToTree>
    bool end(ToTree toTree) {
        --depth_;
        switch (mode_) {
        case Mode::tree:
            return toTree();
        case Mode::entry:
            mode_ = Mode::files;
            return true;
        case Mode::skip:
            if (depth_ == skipFrom_) mode_ = resume_;
            return true;
        default:
            return false;
        }
    }

    OfferPayload& out_;
    nlohmann::detail::json_sax_dom_parser<Json> tree_;
    const std::size_t most_;
    std::size_t depth_ = 0;
    Mode mode_ = Mode::tree;
    Field field_ = Field::other;
    Mode resume_ = Mode::tree;  // after the value passed over
    std::size_t skipFrom_ = 0;  // the depth it began at
};

}  // namespace

OfferPayload readOfferPayload(ByteView bytes, std::size_t most) {
    OfferPayload out;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!JsonDepth::within(text)) return out;
    Reader reader(out, most);
    if (!Json::sax_parse(text.begin(), text.end(), &reader) || !out.rest.is_object()) return OfferPayload{};
    out.object = true;
    return out;
}

}  // namespace Transfer
