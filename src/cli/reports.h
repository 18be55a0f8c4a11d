#pragma once
// Text reports of check, and the verdict output files shared by check and render-error.
// Lands with the diff and policy.
