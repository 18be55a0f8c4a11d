// Lands with the diff and policy.
