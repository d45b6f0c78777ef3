#pragma once
// Owns an object of a C library and releases it with that library's own
// function: Owned<CURL, curl_easy_cleanup> handle(curl_easy_init());
#include <memory>

template <auto Release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* object) const {
        Release(object);
    }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;
