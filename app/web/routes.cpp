/*
 * Runs the web module's start-up steps in order and builds the router that maps each method and
 * path, including :id and :type parameters, to its handler.
 */
#include "app/web/routes.hpp"

#include "app/web/task.hpp"
#include "app/web/ws.hpp"

namespace web {

void Init() {
    initHandlers();
    initEvents();
    installCompressCallbacks();
}

http::Router Router() {
    http::Router r;
    r.GET("/ws", WebSocketHandler);
    r.GET("/info", Info);
    r.POST("/include", Include);
    r.POST("/remove", Remove);
    r.POST("/restore", Restore);
    r.POST("/compress", Compress);
    r.GET("/images", RegisterImages);
    r.GET("/image/:id/:type", Image);
    return r;
}

}  // namespace web
