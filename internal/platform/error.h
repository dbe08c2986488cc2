// Error values shared by every package.
//
// An error value (Err) is empty on success, or refers to an immutable failure
// object. A failure is either an error record of package errors or a platform
// failure (file, network, parser, context) that the service knows by its text.
// Failures form a chain through Unwrap, which generic inspection walks.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnvale::platform {

class Err;

// The base of every failure object.
class Failure {
public:
    virtual ~Failure() = default;
    // The failure's text (an error record's text is its JSON).
    virtual std::string Text() const = 0;
    // The failure this one stands for or wraps, if any.
    virtual Err Unwrap() const;
};

class Err {
public:
    Err() = default;
    Err(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "return nullptr" means success
    template <class F>
        requires std::is_base_of_v<Failure, F>
    Err(std::shared_ptr<F> f) : f_(std::move(f)) {}  // NOLINT(google-explicit-constructor)

    // A platform failure known only by its text.
    static Err Text(std::string text);

    explicit operator bool() const { return f_ != nullptr; }
    // The failure's text; empty for no error.
    std::string Text() const { return f_ ? f_->Text() : std::string(); }
    const Failure* Get() const { return f_.get(); }
    const std::shared_ptr<const Failure>& Ptr() const { return f_; }
    Err Unwrap() const { return f_ ? f_->Unwrap() : Err(); }

    // The failure as type T when it is one, else nullptr (this failure only).
    template <class T>
    const T* As() const {
        return dynamic_cast<const T*>(f_.get());
    }
    // The first failure of type T along the Unwrap chain, else nullptr.
    template <class T>
    const T* Find() const {
        for (Err e = *this; e; e = e.Unwrap()) {
            if (const T* t = e.As<T>()) return t;
        }
        return nullptr;
    }
    // Whether the chain holds exactly this failure object.
    bool Is(const Err& target) const;

    friend bool operator==(const Err& a, const Err& b) { return a.f_ == b.f_; }

private:
    std::shared_ptr<const Failure> f_;
};

// A failure known only by its text, optionally wrapping another failure.
class TextFailure : public Failure {
public:
    explicit TextFailure(std::string text, Err inner = {})
        : text_(std::move(text)), inner_(std::move(inner)) {}
    std::string Text() const override { return text_; }
    Err Unwrap() const override { return inner_; }

private:
    std::string text_;
    Err inner_;
};

template <class T>
using Result = std::expected<T, Err>;

// Fail(err) is what a function returning Result<T> returns on failure.
inline std::unexpected<Err> Fail(Err e) { return std::unexpected<Err>(std::move(e)); }

}  // namespace tarnvale::platform
