#pragma once

#include <clocale>

namespace zq_calib {

// printf-formatted numbers in files and messages spell "." as the decimal
// point whatever locale the host program set (a Qt program takes it from the
// environment): for the scope's life the calling thread formats in the "C"
// locale. Per thread, so other threads are not disturbed.
class CLocaleScope {
public:
    CLocaleScope() : previous_(uselocale(cLocale())) {}
    ~CLocaleScope() { uselocale(previous_); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    static locale_t cLocale() {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
        return c;
    }
    locale_t previous_;
};

}  // namespace zq_calib
