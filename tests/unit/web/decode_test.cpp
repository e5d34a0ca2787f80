// Request bodies: the first JSON value, the key matched exactly or without regard to case,
// null and missing as empty, and every type error refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/util/panic.hpp"
#include "app/web/task.hpp"

namespace {

using List = std::vector<std::string>;

// name becomes the test's name through the lambda below, so it must be unique and use only
// letters, digits and underscores.
struct Case {
    const char* name;
    std::string body;
    std::optional<List> want;  // nullopt: the body is refused
};

class DecodeIDs : public testing::TestWithParam<Case> {};

TEST_P(DecodeIDs, Table) {
    const auto& c = GetParam();
    auto r = web::decodeStringList(c.body, "ids", "IDList");
    if (!c.want) {
        // When a body that should be refused decodes anyway, the message shows how many strings
        // came out.
        EXPECT_TRUE(r.err) << "decoded: " << r.value.size() << " keys";
        return;
    }
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value, *c.want);
}

// Only the first JSON value is read, so trailing text is ignored. Keys match without regard to
// case, and the last matching key wins even when it is null. Null, a missing key and a top-level
// null all give an empty list, and a null element gives "". Any non-string element, any list that
// is not an array and any top level that is not an object are refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeIDs,
    testing::Values(
        Case{"plain", R"({"ids":["1","2"]})", List{"1", "2"}},
        Case{"upper_key", R"({"IDS":["3"]})", List{"3"}},
        Case{"mixed_key", R"({"iDs":["3"]})", List{"3"}},
        Case{"duplicates_kept_in_order", R"({"ids":["2","1","2"]})", List{"2", "1", "2"}},
        Case{"trailing_garbage", R"({"ids":["1"]} garbage{)", List{"1"}},
        Case{"second_value_ignored", R"({"ids":["1"]}{"ids":["2"]})", List{"1"}},
        Case{"blanks_around", " \n{\"ids\":[]}\r\n ", List{}},
        Case{"top_level_null", "null", List{}},
        Case{"null_list", R"({"ids":null})", List{}},
        Case{"missing_key", R"({})", List{}},
        Case{"other_keys_ignored", R"({"paths":[1,{}],"idss":7})", List{}},
        Case{"null_element", R"({"ids":[null,"a"]})", List{"", "a"}},
        Case{"last_matching_key_wins", R"({"ids":["1"],"IDS":["2"]})", List{"2"}},
        Case{"later_null_clears", R"({"ids":["1"],"Ids":null})", List{}},
        Case{"repeated_key", R"({"ids":["1"],"ids":["2"]})", List{"2"}},
        Case{"escapes", R"({"ids":["C:\\a\"b","\u00e9"]})", List{"C:\\a\"b", "\xc3\xa9"}},
        Case{"empty", "", std::nullopt},
        Case{"only_blanks", " \n ", std::nullopt},
        Case{"number_element", R"({"ids":[7]})", std::nullopt},
        Case{"bool_element", R"({"ids":["1",true]})", std::nullopt},
        Case{"string_list", R"({"ids":"1"})", std::nullopt},
        Case{"object_list", R"({"ids":{}})", std::nullopt},
        Case{"top_level_array", R"(["1"])", std::nullopt},
        Case{"top_level_string", R"("1")", std::nullopt},
        Case{"top_level_number", "7", std::nullopt},
        Case{"unterminated", R"({"ids":["1")", std::nullopt},
        Case{"bare_key", R"({ids:["1"]})", std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The two wrappers fix the key, "paths" or "ids", and throw util::Panic where decodeStringList
// returns an error.
TEST(DecodeBodies, PathListUsesItsKeyAndPanicsOnError) {
    EXPECT_EQ(web::decodePathList(R"({"PATHS":["/a","/b"]})").Paths, (List{"/a", "/b"}));
    EXPECT_TRUE(web::decodePathList(R"({"ids":["/a"]})").Paths.empty());
    EXPECT_THROW(web::decodePathList(""), util::Panic);
    EXPECT_EQ(web::decodeIDList(R"({"Ids":["9"]})").IDs, List{"9"});
    try {
        web::decodeIDList(R"({"ids":[7]})");
        FAIL() << "no panic";
    } catch (const util::Panic& p) {
        // The panic text names the type and key as "IDList.ids", along with the JSON type that was
        // found.
        EXPECT_EQ(p.Text(), "json: cannot unmarshal number into IDList.ids of type string");
    }
}

}  // namespace
