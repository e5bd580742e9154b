/*
 * Returns Beast's message text for a wrong HTTP version in a handshake.
 */
#include "ws_stream.hpp"

#include <boost/beast/websocket/error.hpp>

namespace websocket = boost::beast::websocket;

std::string wsNotHttp11Text() { return websocket::make_error_code(websocket::error::bad_http_version).message(); }
