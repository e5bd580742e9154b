#pragma once
// The standard process_* figures that every Prometheus exporter gives, read
// from /proc at scrape time.

class Exposition;

void writeProcessStats(Exposition& e);
