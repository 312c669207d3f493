// A platform navigation entry's page: the learning centre, or a framed
// remote page.
import type { AccountSession } from '../account/current';
import type { NavigationItem } from '../content/navigation';
import { LearningCentre, RemotePage } from '../content/RemotePages';

export interface RemoteContentProps {
  item: NavigationItem;
  session: AccountSession | null;
  accountCounter: number;
  requestSignIn(): void;
  requestEmailBinding(): void;
}

export function RemoteContent({ item, session, accountCounter, requestSignIn, requestEmailBinding }: RemoteContentProps) {
  if (item.id !== 'learning') return <RemotePage key={item.url} title={item.label} url={item.url} />;
  return (
    <LearningCentre
      key={item.url}
      title={item.label}
      url={item.url}
      session={session}
      accountCounter={accountCounter}
      requestSignIn={requestSignIn}
      requestEmailBinding={requestEmailBinding}
    />
  );
}
