#pragma once
// Command-line handling shared by the benchmarks. --help (or -h) prints the
// usage and exits 0; an unknown option, a missing or malformed value or a
// surplus argument prints the usage and exits 2. A benchmark therefore never
// starts on arguments it did not understand. Every run first prints the
// machine's core count, so that figures can be compared across machines.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quoril::bench {

class Options {
public:
    // usage: the whole help text, starting with "usage: <name> ...".
    // flags: options without a value; valued: options taking one value;
    // max_positional: how many plain arguments the benchmark reads; they are
    // integers, or one of words.
    Options(int argc, char** argv, const char* usage, std::initializer_list<const char*> flags = {},
            std::initializer_list<const char*> valued = {}, std::size_t max_positional = 0,
            std::initializer_list<const char*> words = {})
        : usage_(usage), flags_(flags), valued_(valued) {
        for (int i = 1; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
                std::fputs(usage_, stdout);
                std::exit(0);
            }
        }
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (is_option(a)) {
                if (known(flags_, a)) {
                    set_.push_back(a);
                } else if (known(valued_, a)) {
                    if (i + 1 >= argc) fail(a + " needs a value");
                    values_.emplace_back(a, argv[++i]);
                } else {
                    fail("unknown option " + a);
                }
            } else {
                positional_.push_back(a);
            }
        }
        if (positional_.size() > max_positional) fail("too many arguments");
        const std::vector<const char*> allowed(words);
        for (const std::string& a : positional_)
            if (!known(allowed, a)) integer(a, "argument", LLONG_MIN);
        std::printf("cores: %u\n", std::thread::hardware_concurrency());
        std::fflush(stdout);
    }

    bool flag(const char* name) const {
        for (const std::string& s : set_)
            if (s == name) return true;
        return false;
    }

    // The integer value of a valued option (its last occurrence), or fallback.
    long long value(const char* name, long long fallback, long long min = LLONG_MIN) const {
        long long v = fallback;
        for (const auto& [key, text] : values_)
            if (key == name) v = integer(text, name, min);
        return v;
    }

    // The text of a valued option (its last occurrence), or fallback.
    std::string text(const char* name, const std::string& fallback) const {
        std::string v = fallback;
        for (const auto& [key, t] : values_)
            if (key == name) v = t;
        return v;
    }

    std::size_t positional_count() const { return positional_.size(); }
    const std::string& word(std::size_t i) const { return positional_[i]; }

    // Plain argument i as an integer of at least min, or fallback when absent.
    long long positional(std::size_t i, long long fallback, long long min = LLONG_MIN) const {
        return i < positional_.size() ? integer(positional_[i], "argument", min) : fallback;
    }

    // All plain arguments as integers of at least min.
    std::vector<long long> positionals(long long min = LLONG_MIN) const {
        std::vector<long long> out;
        for (const std::string& s : positional_) out.push_back(integer(s, "argument", min));
        return out;
    }

    [[noreturn]] void fail(const std::string& why) const {
        std::fprintf(stderr, "error: %s\n%s", why.c_str(), usage_);
        std::exit(2);
    }

private:
    // "-3" is a number, not an option.
    static bool is_option(const std::string& a) {
        return a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
    }
    static bool known(const std::vector<const char*>& names, const std::string& a) {
        for (const char* n : names)
            if (a == n) return true;
        return false;
    }
    long long integer(const std::string& text, const char* what, long long min) const {
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno == ERANGE) fail(std::string(what) + " is not an integer: " + text);
        if (v < min) fail(std::string(what) + " must be at least " + std::to_string(min) + ": " + text);
        return v;
    }

    const char* usage_;
    std::vector<const char*> flags_, valued_;
    std::vector<std::string> set_;
    std::vector<std::pair<std::string, std::string>> values_;
    std::vector<std::string> positional_;
};

}  // namespace quoril::bench
