#pragma once

// libcurl's set-up for the whole process, and with it OpenSSL's.
//
// libcurl must be set up before any other call into it. Its set-up also sets up the libraries under
// it (OpenSSL), so it is made where no other thread can run beside it: every program that makes
// transfers holds one LibcurlSetup, made at the start of `main` before the run time or any other
// thread starts, and kept until `main` returns. OpenSSL is thus set up at every start, whether or
// not the program goes on to make a transfer.
//
// libalpm calls curl_global_init and curl_global_cleanup for each of its handles, on whatever
// thread uses the handle, while other threads may be transferring. With the program's set-up held
// those calls only count up and down; libcurl keeps that count safe across threads only when it
// is built thread-safe (7.84 or later, CURL_VERSION_THREADSAFE), so create() refuses any other.

#include "core/error.hpp"

namespace orvik::http {

class LibcurlSetup {
public:
    // Sets libcurl up. Fails when libcurl cannot be set up or is not thread-safe; the error's
    // text says which.
    [[nodiscard]] static Result<LibcurlSetup> create();

    LibcurlSetup(LibcurlSetup&& other) noexcept;
    LibcurlSetup& operator=(LibcurlSetup&&) = delete;
    LibcurlSetup(const LibcurlSetup&) = delete;
    LibcurlSetup& operator=(const LibcurlSetup&) = delete;
    // Cleans libcurl up (curl_global_cleanup).
    ~LibcurlSetup();

private:
    LibcurlSetup() noexcept;

    bool held_ = false;
};

}  // namespace orvik::http
