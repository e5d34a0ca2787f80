// The image endpoints end to end: include -> events -> summaries -> files -> restore, the
// request-body rules, and the file answers through /image.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "harness.hpp"
#include "web_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using webtest::IDsBody;
using webtest::ParseJSON;
using webtest::PathsBody;
using webtest::Site;
using webtest::WSClient;

// Returns the summary at `index` of /images; at() throws when the list is shorter, which fails the
// test.
json::object Summary(std::uint16_t port, std::size_t index) {
    auto res = harness::Get(port, "/images");
    EXPECT_EQ(res.status, 200u);
    return ParseJSON(res.body).at("files").as_array().at(index).as_object();
}

TEST(WebImages, CompressServeAndRestore) {
    Site site;
    const auto path = site.AddImage("basn2c08.png", "a.png");
    const auto original = harness::ReadFile(path);
    WSClient client(site.Port());

    auto res = harness::Post(site.Port(), "/include", PathsBody({site.Images()}));
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(res.Header("content-type"), "application/json; charset=utf-8");
    // The exact answer has its keys in alphabetical order, and id "1" is the only image in a fresh
    // site.
    EXPECT_EQ(res.body, R"({"files":[{"id":"1","originalSize":)" + std::to_string(original.size()) + R"(,"path":")" +
                            path + "\"}]}\n");

    // The start event arrives first and the success event second. The file is read only after the
    // success event, so it holds the final compressed bytes.
    ASSERT_TRUE(client.WaitMessages(2));
    auto events = client.Messages();
    EXPECT_EQ(events[0], R"({"event":"COMPRESS_START","id":"1"})");
    const auto compressed = harness::ReadFile(path);
    ASSERT_LT(compressed.size(), original.size());
    EXPECT_EQ(events[1], R"({"compressedSize":)" + std::to_string(compressed.size()) +
                             R"(,"event":"COMPRESS_SUCCESS","id":"1"})");

    auto summary = Summary(site.Port(), 0);
    EXPECT_EQ(summary.at("compressedSize").as_int64(), static_cast<std::int64_t>(compressed.size()));
    // The serialized object begins with {" at offsets 0 and 1, so the key starts at offset 2 only
    // when it is the first key.
    EXPECT_EQ(json::serialize(summary).find("compressedSize"), 2u) << "the first key";

    res = harness::Get(site.Port(), "/image/1/original");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, original) << "the backup";
    EXPECT_EQ(res.Header("content-type"), "image/png") << "sniffed: the backup has no extension";
    res = harness::Get(site.Port(), "/image/1/compressed");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, compressed);
    res = harness::Get(site.Port(), "/image/1/thumbnail");
    EXPECT_EQ(res.status, 200u);
    // Only the PNG signature of the thumbnail is checked, not its size or pixels.
    EXPECT_EQ(res.body.substr(0, 8), "\x89PNG\r\n\x1a\n");

    res = harness::Post(site.Port(), "/restore", IDsBody({"1"}));
    EXPECT_EQ(res.body, "{\"success\":true}\n");
    // Restoring drops compressedSize and puts the original bytes back at the path, after which the
    // compressed view answers 404 with an empty body.
    EXPECT_FALSE(Summary(site.Port(), 0).contains("compressedSize"));
    EXPECT_EQ(harness::ReadFile(path), original);
    res = harness::Get(site.Port(), "/image/1/compressed");
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(harness::Get(site.Port(), "/image/1/original").body, original);

    // The kind segment is case-sensitive, and an unknown id answers 404 as well.
    EXPECT_EQ(harness::Get(site.Port(), "/image/1/Original").status, 404u);
    EXPECT_EQ(harness::Get(site.Port(), "/image/77/original").status, 404u);
    // The not-found error comes from the last of the three failing requests, so once it appears
    // the two earlier error lines are in the output too.
    ASSERT_TRUE(site.Server().WaitForOutput("Error #01: image not found\n"));
    auto out = site.Server().Stdout();
    EXPECT_NE(out.find("Error #01: image not compressed\n"), std::string::npos);
    EXPECT_NE(out.find("Error #01: unknown image type\n"), std::string::npos);
    EXPECT_NE(out.find("compressedSize:" + std::to_string(compressed.size()) + " event:COMPRESS_SUCCESS id:1]"),
              std::string::npos);
}

TEST(WebImages, SummariesAndFileAnswers) {
    Site site;
    // The name holds & and < and sits in a subfolder. The bogus content makes both its compression
    // and its thumbnail fail.
    const auto bogus = site.AddBogus("a&b<c/x.png");  // never compressed: its compression fails
    WSClient client(site.Port());
    // The text/plain type is ignored and the body is still decoded as JSON.
    auto res = harness::Post(site.Port(), "/include", PathsBody({site.Images()}), {{"Content-Type", "text/plain"}});
    ASSERT_EQ(res.status, 200u);
    EXPECT_NE(res.body.find("a\\u0026b\\u003cc/x.png"), std::string::npos) << res.body;
    ASSERT_TRUE(client.WaitMessages(2));
    // Including the same folder again lists nothing, because files already known are not returned
    // again. A null body also gives an empty list.
    EXPECT_EQ(harness::Post(site.Port(), "/include", PathsBody({site.Images()})).body, "{\"files\":[]}\n");
    EXPECT_EQ(harness::Post(site.Port(), "/include", "null").body, "{\"files\":[]}\n");

    // A thumbnail that cannot be made falls back to the original, with a warning.
    res = harness::Get(site.Port(), "/image/1/thumbnail");
    EXPECT_EQ(res.status, 200u);
    // The thumbnail cannot be made, so the original bytes are served as they are.
    EXPECT_EQ(res.body, "not an image");
    EXPECT_TRUE(site.Server().WaitForOutput(bogus + " "));
    EXPECT_NE(site.Server().Stdout().find("WARN"), std::string::npos);

    // A few answers of the file serving; its full table is tested with the HTTP engine.
    res = harness::Get(site.Port(), "/image/1/original", {{"Range", "bytes=4-5"}});
    // The byte range is inclusive: offsets 4 and 5 of "not an image" are 'a' and 'n'.
    EXPECT_EQ(res.status, 206u);
    EXPECT_EQ(res.body, "an");
    auto modified = harness::Get(site.Port(), "/image/1/original").Header("last-modified");
    ASSERT_FALSE(modified.empty());
    // Sending the file's own Last-Modified back as If-Modified-Since answers 304.
    EXPECT_EQ(harness::Get(site.Port(), "/image/1/original", {{"If-Modified-Since", modified}}).status, 304u);
}

// Bodies are JSON whatever their type says; only the first value counts; anything that does not
// decode answers 500 and queues nothing (seen as no events).
TEST(WebImages, RequestBodies) {
    Site site;
    site.AddBogus("a.png");
    WSClient client(site.Port());
    ASSERT_EQ(harness::Post(site.Port(), "/include", PathsBody({site.Images()})).status, 200u);
    ASSERT_TRUE(client.WaitMessages(2));

    struct Case {
        const char* route;
        std::string body;
        unsigned status;
        const char* answer;
        bool queued;
    } cases[] = {
        {"/compress", R"({"ids":["1"]})", 200, "{\"ack\":true}\n", true},
        {"/compress", R"({"IDS":["1"]})", 200, "{\"ack\":true}\n", true},
        {"/compress", R"({"ids":["1"]} and then some)", 200, "{\"ack\":true}\n", true},
        {"/compress", "null", 200, "{\"ack\":true}\n", false},
        {"/compress", R"({"ids":["999"]})", 200, "{\"ack\":true}\n", false},
        {"/compress", R"({"ids":["1",7]})", 500, "", false},
        {"/compress", R"({"ids":[7]})", 500, "", false},
        {"/compress", "", 500, "", false},
        {"/compress", R"({"ids":["1"])", 500, "", false},
        {"/restore", "", 500, "", false},
        {"/remove", R"({"ids":["999"]})", 200, "{\"success\":true}\n", false},
        {"/include", R"({"paths":"x"})", 500, "", false},
    };
    // Starts at 2 for the start and failure events of the first include. Every queued case adds
    // two more, because image 1 never compresses and each retry fails again.
    std::size_t seen = 2;
    for (const auto& c : cases) {
        auto res = harness::Post(site.Port(), c.route, c.body, {{"Content-Type", "text/plain"}});
        EXPECT_EQ(res.status, c.status) << c.route << " " << c.body;
        EXPECT_EQ(res.body, c.answer) << c.route << " " << c.body;
        if (c.queued) {
            seen += 2;
            EXPECT_TRUE(client.WaitMessages(seen)) << c.body;
        } else {
            std::this_thread::sleep_for(300ms);  // the loop looks at the queue every 100 ms
            EXPECT_EQ(client.Messages().size(), seen) << c.route << " " << c.body;
        }
    }
    auto out = site.Server().Stdout();
    // The 500 answers come with recovery reports that name the decode error: a number where a
    // string id was expected, and an empty body, which reads as EOF.
    EXPECT_NE(out.find("Panic recovery -> json: cannot unmarshal number into IDList.ids of type string"),
              std::string::npos);
    EXPECT_NE(out.find("Panic recovery -> EOF"), std::string::npos);
}

}  // namespace
