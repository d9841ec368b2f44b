// Owners of secrets: the auth word, the encoded credentials and the request that
// carries them. Their bytes are wiped with explicit_bzero, which the compiler may not
// drop as a dead store, when the owner is told to and again when it ends, so that a
// long tunnel does not keep them in memory (or in a core dump, or a swapped page).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string.h> // explicit_bzero
#include <type_traits>

inline void wipe_bytes(void* data, std::size_t size)
{
    ::explicit_bzero(data, size);
}

// A value of plain bytes (a fixed buffer, a struct of them) that holds a secret. All
// zero bytes must be a valid T: that is what it holds after wipe().
template <typename T>
class wiping {
    static_assert(std::is_trivially_copyable_v<T>, "a wiped value is plain bytes");

public:
    wiping() = default;
    wiping(const wiping&) = delete;
    wiping& operator=(const wiping&) = delete;
    ~wiping() { wipe(); }

    T& get() { return value_; }
    const T& get() const { return value_; }
    void wipe() { wipe_bytes(&value_, sizeof value_); }

private:
    T value_{};
};

// Text from malloc that holds a secret. wipe() zeroes it in place and frees it, and so
// does the end of the owner: the text is wiped before the tunnel's filter, and nothing
// after it returns memory to the kernel (the filter allows no brk or munmap).
class wiping_text {
public:
    // Takes text, which came from malloc, or null; size is the count of bytes to
    // wipe (its length). Given, not measured: a string function's block reads past
    // the end would be all that a static build's memory checker sees here.
    wiping_text(char* text, std::size_t size) : text_(text), size_(text ? size : 0) {}
    wiping_text(const wiping_text&) = delete;
    wiping_text& operator=(const wiping_text&) = delete;
    ~wiping_text() { wipe(); }

    const char* get() const { return text_; }
    explicit operator bool() const { return text_ != nullptr; }
    void wipe()
    {
        if (!text_)
            return;
        wipe_bytes(text_, size_);
        std::free(text_);
        text_ = nullptr;
        size_ = 0;
    }

private:
    char* text_;
    std::size_t size_;
};
