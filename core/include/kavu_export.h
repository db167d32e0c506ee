/**
 * @file kavu_export.h
 * Symbol export and C linkage for every public header of the kavu libraries.
 *
 * KAVU_BEGIN_DECLS / KAVU_END_DECLS wrap each header's declarations in extern "C" when the
 * header is read by a C++ compiler. KAVU_API marks a function as exported from its shared
 * library; everything else in the libraries is built with hidden visibility.
 */
#ifndef KAVU_EXPORT_H
#define KAVU_EXPORT_H

#ifdef __cplusplus
#define KAVU_BEGIN_DECLS extern "C" {
#define KAVU_END_DECLS }
#else
#define KAVU_BEGIN_DECLS
#define KAVU_END_DECLS
#endif

#if defined(__GNUC__) || defined(__clang__)
/** Marks a function as exported from its shared library. */
#define KAVU_API __attribute__((visibility("default")))
/** Lets the compiler check a printf-like format argument and its arguments. */
#define KAVU_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define KAVU_API
#define KAVU_PRINTF_LIKE(fmt_index, first_arg)
#endif

#endif /* KAVU_EXPORT_H */
