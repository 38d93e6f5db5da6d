// The core's own dense feature matrix: row-major 64-bit floats.
//
// A matrix owns its values, or borrows someone else's for reading only
// (`borrow`): a fit can then read the caller's array where it stands instead
// of copying it. Writing to a borrowed matrix is a broken precondition, and a
// copy of one owns its values, so nothing kept after the call can point into
// the caller's memory by accident; moving a borrowed matrix moves the borrow.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace orvex {

class Matrix {
public:
    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols), data_(rows * cols), ptr_(data_.data()) {}
    Matrix(std::size_t rows, std::size_t cols, std::vector<double> data)
        : rows_(rows), cols_(cols), data_(std::move(data)), ptr_(data_.data()) {}

    // A read-only view of `rows * cols` row-major values that stay alive and
    // in place for as long as the view (or anything moved from it) is used.
    static Matrix borrow(std::size_t rows, std::size_t cols, const double* values) {
        Matrix m;
        m.rows_ = rows;
        m.cols_ = cols;
        m.ptr_ = values;
        return m;
    }

    Matrix(const Matrix& o)
        : rows_(o.rows_), cols_(o.cols_), data_(o.data().begin(), o.data().end()), ptr_(data_.data()) {}
    Matrix(Matrix&& o) noexcept { *this = std::move(o); }
    Matrix& operator=(const Matrix& o) {
        if (this != &o) *this = Matrix(o);
        return *this;
    }
    Matrix& operator=(Matrix&& o) noexcept {
        if (this != &o) {
            const bool lent = o.borrowed();
            rows_ = o.rows_;
            cols_ = o.cols_;
            data_ = std::move(o.data_);
            ptr_ = lent ? o.ptr_ : data_.data();
            o.data_.clear();
            o.ptr_ = o.data_.data();
        }
        return *this;
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    bool borrowed() const { return ptr_ != data_.data(); }
    double operator()(std::size_t i, std::size_t j) const { return ptr_[i * cols_ + j]; }
    double& operator()(std::size_t i, std::size_t j) { return writable()[i * cols_ + j]; }
    const double* row(std::size_t i) const { return ptr_ + i * cols_; }
    double* row(std::size_t i) { return writable() + i * cols_; }
    // All the values: rows() * cols() of them, or none once moved from.
    std::span<const double> data() const { return {ptr_, borrowed() ? rows_ * cols_ : data_.size()}; }
    std::span<double> data() { return {writable(), data_.size()}; }
    // The values as a vector of their own, leaving the matrix empty (a
    // borrowed matrix's values are copied).
    std::vector<double> release() && {
        std::vector<double> out = borrowed() ? std::vector<double>(ptr_, ptr_ + rows_ * cols_) : std::move(data_);
        *this = Matrix();
        return out;
    }

private:
    double* writable() {
        if (borrowed()) [[unlikely]]
            refuse_write();
        return data_.data();
    }
    [[noreturn]] static void refuse_write();

    std::size_t rows_ = 0, cols_ = 0;
    std::vector<double> data_;
    // data_.data() when the matrix owns its values; the lender's values (and
    // data_ empty) when it borrows them.
    const double* ptr_ = nullptr;
};

}  // namespace orvex
