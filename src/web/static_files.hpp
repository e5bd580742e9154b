#pragma once
// The static file server over the unpacked archive: redirects of index pages
// and trailing slashes, "Last-Modified", conditional requests (RFC 7232) and
// byte ranges (RFC 7233). Never sends an entity tag or caching headers.
// This folder (web/) serves the browser application: the archive built into
// the binary (zipfs, webassets_blob), static files, content types and the
// root redirect. It uses net/ alone.

#include <memory>

#include "net/message.hpp"
#include "web/zipfs.hpp"

// Answers `req` from `fs`; any method. `req.path` must be canonical.
void serveStatic(const ZipFs& fs, http::Response& res, const http::Request& req);

// `serveStatic` over `fs` as a route handler.
http::Handler makeStaticFs(std::shared_ptr<const ZipFs> fs);
