// SERVICE_EXPORT marks what a shared build of the library exports. Everything else is built with
// hidden visibility, so a shared library exposes exactly the functions and members marked here.
#pragma once

#if defined(_WIN32)
#define SERVICE_EXPORT
#else
#define SERVICE_EXPORT __attribute__((visibility("default")))
#endif
