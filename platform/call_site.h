#pragma once
// The place of a call: the source file and line of the caller, taken as a
// default argument. std::source_location would do, but Debian's clang with
// libstdc++ 12 has none; both compilers have the builtins this uses.

namespace kestra {

class CallSite {
public:
    // The caller's file and line, as a default argument gives them.
    static constexpr CallSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return CallSite(file, line);
    }
    constexpr const char* file_name() const { return file_; }
    constexpr unsigned line() const { return line_; }

private:
    constexpr CallSite(const char* file, unsigned line) : file_(file), line_(line) {}
    const char* file_;
    unsigned line_;
};

} // namespace kestra
