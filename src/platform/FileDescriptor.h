// An open file descriptor, closed when it goes out of scope; -1 for none.
#pragma once

#include <unistd.h>
#include <utility>

namespace quill {

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    explicit operator bool() const { return isOpen(); }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace quill
