// The web interface: its start-up step and the route table of the HTTP engine.
#pragma once

#include "app/http/router.hpp"

namespace web {

// Loggers "web" and "WSAPI", the event hub, and the compression callbacks on the task manager.
void Init();

// Every route, registered in the order the front end's interface lists them.
http::Router Router();

void Info(http::Context& c);

}  // namespace web
