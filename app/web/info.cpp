/*
 * Answers the liveness request with the JSON object {"ack": true}.
 */
#include "app/web/info.hpp"

#include <boost/json/object.hpp>

namespace web {

void Info(http::Context& c) { c.JSON(boost::json::object{{"ack", true}}); }

}  // namespace web
