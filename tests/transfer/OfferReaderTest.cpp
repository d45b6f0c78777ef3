// The offer read in one pass must read every payload as the JSON tree of the
// whole payload reads it: tricks with repeated keys, wrong types, nesting or
// numbers past 64 bits get the same offer, or the same refusal, either way.
#include <gtest/gtest.h>

#include "transfer/OfferReader.h"

namespace {

using Transfer::OfferPayload;

// The payload as the whole JSON tree gives it ("{}" reads as no object here,
// and is refused for its missing batch either way).
OfferPayload fromTree(const std::string& text, std::size_t most) {
    Json tree = object(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    OfferPayload out;
    // Leaves object false, which is how a refused payload looks to the comparison below.
    if (tree.empty()) return out;
    const Json* files = valueAt(tree, "files");
    if (files && files->is_array()) {
        // The count is taken from the one list the tree holds for the key. With a limit of 2,
        // three entries refuse the whole payload instead of being cut down to two.
        if (files->size() > most) return out;
        // Set before the loop so that an empty list differs from no list: "files":[] gives a value
        // with no entries, while "files":"no list" leaves files unset.
        out.files.emplace();
        for (const Json& file : *files) {
            if (!file.is_object()) {
                // One entry that is not an object refuses the whole offer, so the entries already
                // collected are thrown away too: in [{"name":"a"},7] the file "a" does not
                // survive.
                out = OfferPayload{};
                return out;
            }
            out.files->push_back({stringAt(file, "name"), integerAt(file, "size"), integerAt(file, "mtime")});
        }
    }
    // The list is taken out so that rest holds only the other keys. This has to come after the
    // loop, because files points into the tree.
    tree.erase("files");
    // Set only here, past the early returns, so a payload refused on the way never counts as an
    // object.
    out.object = true;
    out.rest = tree;
    return out;
}

bool same(const OfferPayload::File& a, const OfferPayload::File& b) {
    return a.name == b.name && a.size == b.size && a.mtime == b.mtime;
}

TEST(OfferReader, ReadsEveryPayloadAsTheWholeTreeDoes) {
    const std::vector<std::string> payloads = {
        R"({"batch":"b","files":[{"name":"a.txt","size":3,"mtime":7},{"name":"b","size":0}],"text":false})",
        R"({"files":[{"name":"first"}],"batch":"b","files":[{"name":"second"}]})",
        R"({"files":[{"name":"first"}],"files":"no list"})",
        R"({"files":"no list","files":[{"name":"after"}]})",
        R"({"files":{"name":"an object"}})",
        R"({"files":{"deep":[[{"files":[1]}]]},"batch":"b"})",
        R"({"files":[]})",
        R"({"files":[{"name":"a"},7]})",
        R"({"files":[{"name":"a"},[{"name":"b"}]]})",
        R"({"files":[{"name":"a"},null]})",
        R"({"files":[{"name":"a","name":5},{"name":5,"name":"b"},{"name":{"x":"y"}},{"name":["z"]}]})",
        R"({"files":[{"size":"3","mtime":true},{"size":1.9,"mtime":-1.9},{"size":18446744073709551615}]})",
        R"({"files":[{"size":1e300,"mtime":-1e300},{"size":-9223372036854775808,"mtime":null}]})",
        R"({"files":[{"size":{"a":[1,2,{"b":3}]},"name":"kept","extra":{"files":[{"name":"x"}]},"mtime":[4]}]})",
        R"({"from":{"files":[{"name":"inner"}],"id":"x"},"batch":"b","files":[{"name":"outer","files":[]}]})",
        R"({"batch":"b","files":[{"name":"a"}],"batch":"c"})",
        R"({"files":[{"name":"a"},{"name":"b"},{"name":"c"}]})",
        R"({"files":[{"name":"a"},{"name":"b"}],"files":[{"name":"c"}]})",
        R"({"files":[{"name":"\u00e9\ud83d\ude00\u0000x"}]})",
        R"([{"files":[]}])",
        R"("files")",
        R"(7)",
        R"({"files":[{"name":"a"})",
        R"({"files":[{"name":"a"}]} trailing)",
        "",
        std::string(70, '[') + std::string(70, ']'),
        R"({"files":[{"name":"a","deep":)" + std::string(70, '[') + std::string(70, ']') + "}]}",
    };
    // Two is small enough for the payload with three names to go over the limit. The one with a
    // list of two followed by a list of one must still pass, so a reader may not add up repeated
    // lists.
    const std::size_t most = 2;
    for (const std::string& text : payloads) {
        SCOPED_TRACE(text);
        OfferPayload expected = fromTree(text, most);
        OfferPayload read =
            Transfer::readOfferPayload(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), most);
        EXPECT_EQ(read.object, expected.object);
        // When both sides refuse there is nothing more to compare, and a disagreement has been
        // reported by the line above.
        if (!read.object || !expected.object) continue;
        EXPECT_EQ(read.rest, expected.rest);
        // Stops the test on a mismatch, because the lines below dereference both lists; the size
        // check does the same for the indexing.
        ASSERT_EQ(read.files.has_value(), expected.files.has_value());
        if (!read.files) continue;
        ASSERT_EQ(read.files->size(), expected.files->size());
        for (std::size_t i = 0; i < read.files->size(); ++i)
            EXPECT_TRUE(same((*read.files)[i], (*expected.files)[i])) << i;
    }
}

}  // namespace
