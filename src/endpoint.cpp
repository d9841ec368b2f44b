/*
 * Sends reads, partial writes and splices to the proxy connection when an end has one, otherwise
 * straight to its descriptor.
 */
#include "endpoint.h"

#include "io.h"

#include <fcntl.h>
#include <unistd.h>

ssize_t endpoint::read(void* buffer, std::size_t size)
{
    return proxy_ ? proxy_->read(buffer, size) : ::read(fd_, buffer, size);
}

ssize_t endpoint::write_available(const void* buffer, std::size_t size)
{
    return proxy_ ? proxy_->write_available(buffer, size) : ::write_available(fd_, buffer, size);
}

bool endpoint::write_all(const void* buffer, std::size_t size)
{
    // Without the leading ::, the name would find this member, not io.h's function.
    return ::write_all(fd_, buffer, size);
}

ssize_t splice_between(endpoint& from, endpoint& to, std::size_t size, unsigned int flags)
{
    // The other end must then be a descriptor, since a proxy end's fd_ is -1.
    if (from.proxy_)
        return from.proxy_->splice_to(to.fd_, size, flags);
    if (to.proxy_)
        return to.proxy_->splice_from(from.fd_, size, flags);
    return ::splice(from.fd_, nullptr, to.fd_, nullptr, size, flags);
}
