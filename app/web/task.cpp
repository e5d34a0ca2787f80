/*
 * Serves the task endpoints. Request bodies are decoded into path or ID lists, passed to the task
 * manager, and the answer is JSON or an image file. decodeStringList parses the body, and
 * decodePathList and decodeIDList turn any decoding error into a thrown Panic through PanicIf.
 * jsonableTaskImages turns images into JSON, reading the compressed state without the image lock,
 * while Image holds the image's lock for as long as it serves one of its three files.
 */
#include "app/web/task.hpp"

#include <mutex>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <fmt/format.h>

#include "app/log/log.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/panic.hpp"

namespace web {
namespace {

// The function-local static builds the logger on first use; initHandlers calls this so the logger
// exists from start-up.
const logging::Logger& webLog() {
    static const logging::Logger log("web");
    return log;
}

std::string_view jsonKind(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::object: return "object";
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::null: return "null";
    // Every kind not listed is one of the numeric kinds.
    default: return "number";
    }
}

util::Error typeError(const boost::json::value& v, std::string_view target) {
    return util::Error(fmt::format("json: cannot unmarshal {} into {}", jsonKind(v), target));
}

// Compressed flag and size, read without the image lock. The image sets the size before the
// flag when it compresses and clears the flag before the size when it restores, so a size read
// between two equal readings of a set flag belongs to that compressed state.
std::pair<bool, std::int64_t> compressedState(const task::TaskImage& image) {
    // If the flag changed between the two reads, the size may belong to the other state, so all
    // three reads are repeated.
    for (;;) {
        bool before = image.IsCompressed();
        std::int64_t size = image.CompressedSize.load();
        if (image.IsCompressed() == before) return {before, size};
    }
}

}  // namespace

util::Result<std::vector<std::string>> decodeStringList(std::string_view body, std::string_view key,
                                                        std::string_view record) {
    util::Result<std::vector<std::string>> r;
    // A body that is empty or only whitespace gives "EOF" instead of reaching the parser.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        r.err = util::Error("EOF");
        return r;
    }
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    opts.allow_invalid_utf8 = true;
    boost::json::stream_parser p({}, opts);
    boost::system::error_code ec;
    // write_some stops at the end of the first complete value and leaves the rest unread.
    p.write_some(body.data(), body.size(), ec);
    if (!ec && !p.done()) p.finish(ec);  // a value that runs to the end, like a number
    if (ec) {
        r.err = util::Error(ec.message());
        return r;
    }
    const boost::json::value doc = p.release();
    // A JSON null document gives an empty list and no error.
    if (doc.is_null()) return r;
    if (!doc.is_object()) {
        r.err = typeError(doc, record);
        return r;
    }
    const std::string field = fmt::format("{}.{} of type ", record, key);
    // Every matching key is applied in order, so the last one wins.
    for (const auto& kv : doc.get_object()) {
        // An exact match is tried first, then a case-insensitive one, so "Paths" also fills
        // "paths".
        if (kv.key() != key && !boost::urls::grammar::ci_is_equal(kv.key(), key)) continue;
        const auto& list = kv.value();
        // Each match resets the list, so a later key whose value is null leaves the list empty.
        r.value.clear();
        if (list.is_null()) continue;
        if (!list.is_array()) {
            r.err = typeError(list, field + "[]string");
            return r;
        }
        r.value.reserve(list.get_array().size());
        for (const auto& e : list.get_array()) {
            // Null elements become empty strings; any other non-string element ends decoding with
            // an error.
            if (e.is_string()) r.value.emplace_back(e.get_string());
            else if (e.is_null()) r.value.emplace_back();
            else {
                r.err = typeError(e, field + "string");
                return r;
            }
        }
    }
    return r;
}

PathList decodePathList(std::string_view body) {
    auto r = decodeStringList(body, "paths", "PathList");
    // A decoding error is thrown as a Panic carrying its message; there is nothing to throw on
    // success.
    util::PanicIf(r.err);
    return PathList{std::move(r.value)};
}

IDList decodeIDList(std::string_view body) {
    auto r = decodeStringList(body, "ids", "IDList");
    util::PanicIf(r.err);
    return IDList{std::move(r.value)};
}

boost::json::array jsonableTaskImages(const std::vector<task::ImagePtr>& images) {
    boost::json::array out;
    out.reserve(images.size());
    for (const auto& image : images) {
        boost::json::object o;
        o.reserve(4);
        o.emplace("id", image->ID);
        o.emplace("path", image->Path);
        o.emplace("originalSize", image->OriginalSize);
        // compressedSize is present only while the image is compressed, and it is read together
        // with the flag.
        if (auto [compressed, size] = compressedState(*image); compressed) o.emplace("compressedSize", size);
        out.emplace_back(std::move(o));
    }
    return out;
}

void initHandlers() { webLog(); }

void Include(http::Context& c) {
    auto list = decodePathList(c.Req().body());
    auto images = task::Manager().Include(list.Paths);
    c.JSON(boost::json::object{{"files", jsonableTaskImages(images)}});
}

void Remove(http::Context& c) {
    auto list = decodeIDList(c.Req().body());
    task::Manager().Remove(list.IDs);
    c.JSON(boost::json::object{{"success", true}});
}

void Restore(http::Context& c) {
    auto list = decodeIDList(c.Req().body());
    task::Manager().Restore(list.IDs);
    c.JSON(boost::json::object{{"success", true}});
}

void Compress(http::Context& c) {
    auto list = decodeIDList(c.Req().body());
    task::Manager().Compress(list.IDs);
    c.JSON(boost::json::object{{"ack", true}});
}

void RegisterImages(http::Context& c) {
    c.JSON(boost::json::object{{"files", jsonableTaskImages(task::Manager().Images())}});
}

void Image(http::Context& c) {
    auto image = task::Manager().GetImage(std::string(c.Param("id")));
    // ErrorAnswer returns void, so the return ends the handler right after answering.
    if (!image) return c.ErrorAnswer("image not found");
    // Held until the file is sent: the answer never sees a compression or restore half done.
    std::lock_guard hold(*image);
    const auto type = c.Param("type");
    if (type == "original") return c.File(image->OriginalImagePath());
    if (type == "thumbnail") {
        auto thumb = image->ThumbnailImagePath();
        // If the thumbnail path can't be had, the original is served instead and a warning is
        // logged.
        if (!thumb.err) return c.File(thumb.value);
        auto original = image->OriginalImagePath();
        webLog().Warning("{} {}", original, thumb.err.Message());
        return c.File(original);
    }
    if (type == "compressed") {
        auto path = image->CompressedImagePath();
        // An empty compressed path means the image has no compressed file.
        if (path.empty()) return c.ErrorAnswer("image not compressed");
        return c.File(path);
    }
    c.ErrorAnswer("unknown image type");
}

}  // namespace web
