"""The publisher's tools: manifests and their path rules, signing, and checking a site."""
