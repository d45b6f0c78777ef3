#pragma once
#include <string>

// A new random (version 4) UUID in its canonical upper-case text form,
// 8-4-4-4-12: batch, job, offer and temporary-file identifiers.
std::string randomUuid();
