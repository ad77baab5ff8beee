#pragma once
// The process's own figures as Prometheus names them (process_...), read
// from /proc when asked.

#include <QByteArray>

// Appends process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds; a figure
// that cannot be read is left out.
void writeProcessFigures(QByteArray& out);
