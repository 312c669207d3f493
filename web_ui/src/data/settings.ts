// Settings of the interface fixed at build time. The platform address may be
// put in by the build (TAVRIN_PLATFORM_API_URL, empty in a normal build; the
// browser tests point it at their fake platform on loopback); the others are
// the product's own addresses.

export const BUILD_PLATFORM_API_URL: string = __TAVRIN_PLATFORM_API_URL__;

// The platform API service used when the build names none.
export const DEFAULT_PLATFORM_API_URL = 'https://api.maldrix.com';
// The platform's web host and web domain: an address override in browser
// storage must stay on one of them.
export const PLATFORM_WEB_HOST = 'tavrin.maldrix.com';
export const PLATFORM_WEB_DOMAIN = 'maldrix.com';
// Where an Agent without an API test or support link sends the user.
export const SUPPORT_PAGE_URL = 'https://tavrin.maldrix.com/support';
