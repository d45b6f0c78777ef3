#pragma once
// Owns an object of a C library and releases it with that library's own
// function: Owned<CURL, Curl::easyCleanup> handle(Curl::easyInit());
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
