// Lands with the policy module.
