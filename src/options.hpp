// Processing options: defaults, the options file "velno.opt", the console editor and the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velno {

void SET_DEFAULT_OPTIONS();
void CREATE_OPTIONS_FILE();
void READ_OPTIONS_FILE();
void READ_OPTIONS_FILE_V2();
// Stops the run when an option sizes a table beyond its capacity (the spline points and the
// efficiency order), which the suite input file and the options file do not check.
void CHECK_OPTION_LIMITS();
// Sets the harmonic correction method from its name, "fit" or "deconvolve" (the command line's
// --harmonic-method); stops the run on any other name.
void set_harmonic_method(std::string_view name);

// ---- The console editor (options_menu.cpp).

// Main options menu: shows the options, runs the dialogs, saves and loads "velno.opt"; returns on
// RETURN, at the end of input or on a reply that is not a number.
void EDIT_OPTIONS();
// Writes the options in effect to the log.
void LOG_OPTIONS();
// Lines of the options log that the CIF repeats (without indent); each stops the run on a model
// number it does not know.
std::string wavelength_model_text();
// Empty when the efficiency is refined with a polynomial of order 0.
std::string efficiency_model_text();
std::string extinction_model_text();
std::vector<std::string> absorption_model_lines();
// The harmonic correction and, for the deconvolution, its method.
std::string harmonic_correction_text();
// Harmonic method dialog, asked when the harmonic correction is switched on.
void ASK_HARM_METHOD();
// Wavelength model dialog: the model, the spline points and the smoothing weight.
void ASK_WAV_MODEL(bool& LWAV_CORR, int& IWAV_OPT, int& NWAV, double& WAV_GAMMA);
// Efficiency model dialog: the polynomial order along Y (0 switches the refinement off).
void ASK_EFF_MODEL();
// Extinction model dialog.
void ASK_EXTI_MODEL();
// Absorption model dialog; sets the starting uR terms of the chosen model.
void ASK_ABSORB_MODEL();
// Internal-parameter dialog: limits, error constants and verbosity, entered in free format.
void ASK_PARAM_OPTS();

}  // namespace velno
