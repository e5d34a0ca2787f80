// Image summaries: every image in order, "compressedSize" only while compressed, [] when empty.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "app/http/json.hpp"
#include "app/task/image_model.hpp"
#include "app/web/task.hpp"

namespace {

TEST(Summaries, KeysOrderAndEscapes) {
    std::vector<task::ImagePtr> images{std::make_shared<task::TaskImage>("2", "/p/a&b.png", 1234),
                                       std::make_shared<task::TaskImage>("10", "C:\\x\\\"q\".jpg", 0)};
    EXPECT_EQ(http::JSONText(web::jsonableTaskImages(images)),
              R"([{"id":"2","originalSize":1234,"path":"/p/a\u0026b.png"},)"
              R"({"id":"10","originalSize":0,"path":"C:\\x\\\"q\".jpg"}])");
}

// An empty list becomes [], not null.
TEST(Summaries, EmptyListIsAnEmptyArray) {
    EXPECT_EQ(http::JSONText(boost::json::object{{"files", web::jsonableTaskImages({})}}), R"({"files":[]})");
}

}  // namespace
