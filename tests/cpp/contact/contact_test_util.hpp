#pragma once
// Shared helpers of the contact tests: meshes, exact errors.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "contact/rest_area_weights.hpp"

namespace quoril::contact::test {

// The message of the E that fn throws, or "<no error>" when it returns.
template <class E = std::runtime_error, class Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

inline EdgeList edges(std::initializer_list<std::pair<int, int>> pairs) {
    EdgeList E(static_cast<Eigen::Index>(pairs.size()), 2);
    Eigen::Index r = 0;
    for (auto [a, b] : pairs) {
        E(r, 0) = a;
        E(r, 1) = b;
        ++r;
    }
    return E;
}

inline FaceList faces(std::initializer_list<std::array<int, 3>> tris) {
    FaceList F(static_cast<Eigen::Index>(tris.size()), 3);
    Eigen::Index r = 0;
    for (const auto& t : tris) {
        for (int k = 0; k < 3; ++k) F(r, k) = t[static_cast<std::size_t>(k)];
        ++r;
    }
    return F;
}

// The unique undirected edges of a face table, in order of first appearance.
inline EdgeList edges_of_faces(const FaceList& F) {
    std::vector<std::pair<int, int>> seen;
    std::vector<std::pair<int, int>> list;
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        for (int k = 0; k < 3; ++k) {
            int a = F(f, k), b = F(f, (k + 1) % 3);
            std::pair<int, int> key{std::min(a, b), std::max(a, b)};
            bool found = false;
            for (const auto& s : seen) found = found || s == key;
            if (!found) {
                seen.push_back(key);
                list.push_back({a, b});
            }
        }
    }
    EdgeList E(static_cast<Eigen::Index>(list.size()), 2);
    for (std::size_t i = 0; i < list.size(); ++i) {
        E(static_cast<Eigen::Index>(i), 0) = list[i].first;
        E(static_cast<Eigen::Index>(i), 1) = list[i].second;
    }
    return E;
}

}  // namespace quoril::contact::test
