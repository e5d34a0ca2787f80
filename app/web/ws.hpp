// The event channel: WebSocket sessions at GET /ws, the connection registry and the
// broadcaster that sends every compression event to each open session.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/http/context.hpp"

namespace web {

// An event message: a JSON object with text keys.
using Message = boost::json::object;

// The /ws route: checks the handshake, upgrades the connection and runs WebSocketAPI on it
// until the session is over. The connection's own thread is held for that long.
void WebSocketHandler(http::Context& c);

// Logs the message and queues it for every open session; never waits for a client.
void Broadcast(Message message);

// The connection registry and the event queue, logger "WSAPI", then the broadcaster thread
// (called once by Init).
void initEvents();

// The three callbacks installed on the task manager.
void installCompressCallbacks();

// Pure rules, exposed for tests.
// Wire form: compact JSON with sorted keys, no line feed.
std::string eventWireText(const Message& message);
// Log form: map[k:v ...], keys sorted, texts unquoted, numbers in decimal.
std::string eventLogText(const Message& message);
// The Origin header: an absolute URI or an absolute path, and not a web page on another host.
bool handshakeOriginAccepted(std::string_view origin);

}  // namespace web
