#pragma once
// Mathematical constants shared by every layer.
namespace kvf {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kFourPi = 4.0 * kPi;
/// 4π², the constant of q = sqrt(b / (4π² τ)).
inline constexpr double kFourPiSquared = 39.47841760435743;
inline constexpr double kSqrt2 = 1.41421356237309504880;

}  // namespace kvf
