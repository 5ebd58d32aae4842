// KORVEL_SANITIZED is 1 in a unit compiled under ASan or TSan, whose runtimes
// slow programs down enough to matter to a tight time limit. g++ says so with
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang only answers
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEL_SANITIZED 1
#endif
#endif

#ifndef KORVEL_SANITIZED
#define KORVEL_SANITIZED 0
#endif
