#pragma once

// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a member, which functions need it held or must not hold it.
// Under any other compiler they expand to nothing, so that they cost nothing
// and trigger no "attribute ignored" warning.
//
// Where the analysis cannot follow the code (a lock handed between
// functions, a callback the caller holds a lock for), the code says why at
// that line and uses assertHeld() or MORVANE_NO_THREAD_SAFETY_ANALYSIS.

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define MORVANE_TSA_(x) __attribute__((x))
#endif
#endif
#ifndef MORVANE_TSA_
#define MORVANE_TSA_(x)
#endif

#define MORVANE_CAPABILITY(name) MORVANE_TSA_(capability(name))
#define MORVANE_SCOPED_CAPABILITY MORVANE_TSA_(scoped_lockable)
#define MORVANE_GUARDED_BY(m) MORVANE_TSA_(guarded_by(m))
#define MORVANE_PT_GUARDED_BY(m) MORVANE_TSA_(pt_guarded_by(m))
#define MORVANE_REQUIRES(...) MORVANE_TSA_(requires_capability(__VA_ARGS__))
#define MORVANE_ACQUIRE(...) MORVANE_TSA_(acquire_capability(__VA_ARGS__))
#define MORVANE_RELEASE(...) MORVANE_TSA_(release_capability(__VA_ARGS__))
#define MORVANE_TRY_ACQUIRE(...) MORVANE_TSA_(try_acquire_capability(__VA_ARGS__))
#define MORVANE_EXCLUDES(...) MORVANE_TSA_(locks_excluded(__VA_ARGS__))
#define MORVANE_ASSERT_CAPABILITY(m) MORVANE_TSA_(assert_capability(m))
#define MORVANE_RETURN_CAPABILITY(m) MORVANE_TSA_(lock_returned(m))
#define MORVANE_NO_THREAD_SAFETY_ANALYSIS MORVANE_TSA_(no_thread_safety_analysis)
