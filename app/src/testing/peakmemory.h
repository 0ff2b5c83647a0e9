#pragma once
// This process's peak memory, for the front end's tests (the core's tests and the benchmarks
// have theirs in core/src/testing/process_memory.h).

#include <QByteArray>
#include <QFile>

// The peak resident size of this process so far, in KiB, or -1. VmHWM belongs to this
// image's memory map; getrusage's maximum would carry over the high-water mark of the process
// that forked it, which Linux keeps across exec.
inline qint64 peakResidentKib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    // /proc files report no size: read line by line until the field.
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("VmHWM:")) {
            bool ok = false;
            const qint64 kib = line.mid(6).trimmed().split(' ').value(0).toLongLong(&ok);
            return ok ? kib : -1;
        }
    }
    return -1;
}
