#include "app/http/file_server.hpp"

namespace http {

void ServeFile(Context& c, const std::string&) { c.Text(500, "text/plain; charset=utf-8", "500 Internal Server Error\n"); }

}  // namespace http
