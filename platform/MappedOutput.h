#pragma once

#include <QtGlobal>

class QFile;

// A file's bytes written through memory: the file is given its whole length on the disk first,
// then mapped, so a decoder can write straight into it and read back what it wrote without a
// window of its own in anonymous memory. Space is reserved before the first byte is written
// because a write through a mapping that the disk cannot hold faults the process instead of
// failing a call.
class MappedOutput {
public:
    // file: open for reading and writing, owned by the caller and kept open while this lives.
    // Check ok() before writing; a length of 0 maps nothing and is always ok.
    MappedOutput(QFile &file, qint64 length);
    ~MappedOutput();
    MappedOutput(const MappedOutput &) = delete;
    MappedOutput &operator=(const MappedOutput &) = delete;

    bool ok() const { return m_data != nullptr; }
    char *data() const { return m_data; }
    // Hands the written bytes to the system's file cache, so that a flush of the file that follows
    // takes them too; false when the system reports an error.
    bool flush();

private:
    // Per operating system: the file's whole length in blocks on the disk; the view's writes
    // handed to the file.
    static bool reserve(QFile &file, qint64 length);
    static bool flushView(uchar *mapping, qint64 length);

    QFile &m_file;
    qint64 m_length;
    uchar *m_mapping = nullptr;
    char *m_data = nullptr;
    char m_none = 0; // what data() points at for a length of 0
};
