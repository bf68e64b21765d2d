// A minimal test harness for the native core: tests register themselves by
// name, EXPECT records a failure and carries on, and main() runs the tests
// whose names contain the filter given on the command line.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

// Collects test functions during static initialisation and counts failed expectations in one
// program-wide integer. TEST expands to a static Registrar whose constructor appends the name and
// function to the shared registry. The expectation macros then run inside the test bodies, print
// mismatches to stderr and raise the counter, directly or through report(). EnvSwitch is
// independent of that path and changes one environment variable for a scope.
struct Case {
    const char* name;
    void (*fn)();
};

// The function-local static is built on first call, so a Registrar in one source file can append
// whatever order the files are initialised in.
inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

inline int& failures() {
    static int n = 0;
    return n;
}

// Keeps the name pointer without copying the text, so it must stay valid for the whole run; TEST
// passes a string literal.
struct Registrar {
    Registrar(const char* name, void (*fn)()) { registry().push_back({name, fn}); }
};

// Both operands need an operator<<, even if the expectation holds; vectors are therefore compared
// inside a plain EXPECT.
template <class A, class B>
void report(const char* file, int line, const char* expr, const A& a, const B& b) {
    std::ostringstream os;
    // 17 significant digits tell any two different doubles apart: 0.1 + 0.2 prints as
    // 0.30000000000000004, where the default six digits would show 0.3.
    os.precision(17);
    os << a << " vs " << b;
    std::fprintf(stderr, "%s:%d: expected %s (%s)\n", file, line, expr, os.str().c_str());
    ++failures();
}

// Bitwise equality that treats two NaNs with equal payload as equal.
template <class T>
bool same_bits(T a, T b) {
    // Unlike ==, this tells -0.0 from 0.0. Padding bytes would be compared too, so T should have
    // none.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Sets an environment variable (unsets it for null) for a scope and restores
// it afterwards: the module's test switches are read at each call.
class EnvSwitch {
public:
    EnvSwitch(const char* name, const char* value) : name_(name) {
        // The old text is copied before set() runs, since changing the environment may invalidate
        // the pointer from getenv. had_ separates a variable set to empty from one that was unset.
        if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
        set(value);
    }
    ~EnvSwitch() { set(had_ ? saved_.c_str() : nullptr); }
    // A copy would restore the variable a second time when it ended.
    EnvSwitch(const EnvSwitch&) = delete;
    EnvSwitch& operator=(const EnvSwitch&) = delete;
    void set(const char* value) {
        if (value) {
            setenv(name_, value, 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

}  // namespace harness

// The function is declared first so the registrar can take its address; the last line leaves the
// definition open for the test's braces.
#define TEST(name)                                                         \
    static void name();                                                    \
    static ::harness::Registrar name##_registrar(#name, &name);            \
    static void name()

#define EXPECT(cond)                                                       \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond); \
            ++::harness::failures();                                       \
        }                                                                  \
    } while (0)

// Each operand is evaluated once, so calls with side effects are fine. NaN never equals itself
// here; use EXPECT_BITS for it.
#define EXPECT_EQ(a, b)                                                    \
    do {                                                                   \
        auto va_ = (a);                                                    \
        auto vb_ = (b);                                                    \
        if (!(va_ == vb_)) ::harness::report(__FILE__, __LINE__, #a " == " #b, va_, vb_); \
    } while (0)

// Both operands must have the same type, or same_bits cannot deduce T.
#define EXPECT_BITS(a, b)                                                  \
    do {                                                                   \
        auto va_ = (a);                                                    \
        auto vb_ = (b);                                                    \
        if (!::harness::same_bits(va_, vb_))                               \
            ::harness::report(__FILE__, __LINE__, #a " bitwise== " #b, va_, vb_); \
    } while (0)

// The negated <= makes a NaN difference fail, including that of two equal infinities; a difference
// of exactly tol passes.
#define EXPECT_NEAR(a, b, tol)                                             \
    do {                                                                   \
        double va_ = (a);                                                  \
        double vb_ = (b);                                                  \
        if (!(std::fabs(va_ - vb_) <= (tol)))                              \
            ::harness::report(__FILE__, __LINE__, #a " ~= " #b, va_, vb_); \
    } while (0)

// Expects `stmt` to fail an internal assertion whose text contains `needle`.
#define EXPECT_CHECK_FAILS(stmt, needle)                                   \
    do {                                                                   \
        bool thrown_ = false;                                              \
        try {                                                              \
            stmt;                                                          \
        } catch (const ::math::InternalError& e_) {                        \
            thrown_ = true;                                                \
            if (e_.text.find(needle) == std::string::npos)                 \
                ::harness::report(__FILE__, __LINE__, "assertion text", e_.text, std::string(needle)); \
        }                                                                  \
        if (!thrown_) ::harness::report(__FILE__, __LINE__, #stmt " fails a check", 0, 1); \
    } while (0)
