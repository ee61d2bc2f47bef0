#pragma once
// The look of a photo, declared once: for each parameter the value a photo
// gets when nobody changed anything (the built-in processing default, which
// the user's processing defaults replace), the value that leaves a picture as
// it is (the base in graphic mode, and a processing record's default), and
// how far the editor's slider moves it per 100 %. The processing defaults,
// the settings getters, the app processor's options and the test defaults
// read their numbers here.

namespace tavelo {

struct LookParameter {
    double builtIn = 0.0;
    double neutral = 0.0;
    double percentScale = 0.0; // processor units per 100 %; 0 without a slider

    // base + percent / 100 * scale, in that order: stored pictures depend on
    // the exact doubles.
    constexpr double at(double base, long long percent) const
    {
        return base + static_cast<double>(percent) / 100.0 * percentScale;
    }
};

namespace look {

//                                     built-in  neutral  per 100 %
inline constexpr LookParameter saturation{1.1, 1.0, 0.8};
inline constexpr LookParameter contrast{1.1, 1.0, 0.5};
inline constexpr LookParameter brightness{1.0, 1.0, 0.4}; // multiplicative
inline constexpr LookParameter sharpness{0.05, 0.0, 0.8};
inline constexpr LookParameter clarity{0.18, 0.0, 0.6};
inline constexpr LookParameter vibrance{0.1, 0.0, 0.6};
inline constexpr LookParameter brilliance{0.0, 0.0, 0.6};
inline constexpr LookParameter highlights{0.0, 0.0, 0.6};
inline constexpr LookParameter shadows{0.0, 0.0, 0.6};
inline constexpr LookParameter warmth{0.0, 0.0, 0.5};
inline constexpr LookParameter denoise{0.8, 0.0, 1.0};
inline constexpr LookParameter blacks{0.0, 0.0, 0.6}; // no processing default moves it
inline constexpr LookParameter whites{0.0, 0.0, 0.6}; // no processing default moves it
inline constexpr LookParameter gamma{1.2, 1.0, 0.0};  // no slider: the record holds the value itself

// Values a photo run takes by processing mode; no slider reaches them.
inline constexpr double photoPaletteMapping = 0.3;
inline constexpr double graphicPaletteMapping = 0.0;
inline constexpr double photoErrorDiffusion = 0.9;
inline constexpr double graphicErrorDiffusion = 0.45;
inline constexpr double nearInkSnap = 64.8; // the same for every run the app starts
// Taken off the warmth of a photo whose look does not set it, so a photo
// without a look is cooled slightly.
inline constexpr double warmthWithoutLook = 0.075;

} // namespace look

} // namespace tavelo
