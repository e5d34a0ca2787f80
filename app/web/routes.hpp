// The web interface: its start-up step and the route table of the HTTP engine.
#pragma once

#include "app/http/router.hpp"
#include "app/web/info.hpp"

namespace web {

// Logger "web", the connection registry and event queue, logger "WSAPI", the broadcaster,
// then the compression callbacks on the task manager (which must exist already).
void Init();

// Every route, registered in the order the front end's interface lists them.
http::Router Router();

}  // namespace web
