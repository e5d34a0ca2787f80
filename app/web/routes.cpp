#include "app/web/routes.hpp"

#include <boost/json/value.hpp>

namespace web {

void Init() {}

void Info(http::Context& c) { c.JSON(boost::json::object{{"ack", true}}); }

http::Router Router() {
    http::Router r;
    r.GET("/info", Info);
    return r;
}

}  // namespace web
