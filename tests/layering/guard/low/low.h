/*
 * Declares one global function without a body, so callers must link its definition.
 */
#pragma once
int Low();
