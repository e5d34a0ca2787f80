// GET /info: the liveness answer.
#pragma once

#include "app/http/context.hpp"

namespace web {

void Info(http::Context& c);

}  // namespace web
