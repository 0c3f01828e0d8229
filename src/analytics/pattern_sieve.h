#pragma once
// The chart condition screener: pure computing core of the chart screen. It makes no requests,
// keeps no state and never reads the clock; the screening tool hands it bars and arguments.
//
// Order of a screen: parse each argument (grammar) -> resolve_conditions -> bars_needed ->
// evaluate per stock (nullopt: drop and count) -> matches -> rank_score / sort_label ->
// describe_conditions, condition_labels, indicator_basis -> condition_actual / condition_gap
// per stock and label -> describe_dropped.
#include "analytics/pattern_sieve_evaluation.h"
#include "analytics/pattern_sieve_grammar.h"
#include "analytics/pattern_sieve_indicators.h"
#include "analytics/pattern_sieve_ranking.h"
#include "analytics/pattern_sieve_vocabulary.h"
#include "analytics/pattern_sieve_wording.h"
